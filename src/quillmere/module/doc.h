// module/doc.h: the documentation text of the template callable
#pragma once

namespace quillmere {

// UTF-8; becomes the callable's __doc__.
inline constexpr const char* kDocText = u8R"DOC(
quillmere - 基于多种群独立进化单目标编程模板(实值编码)

基于多种群独立进化单目标编程模板(实值编码)，各种群独立将父子两代个体进行合并选择，采取精英保留机制。

语法：
    该函数除了参数drawing外，不设置可缺省参数。当某个参数不需要时，在调用函数时传入None即可。
    比如当没有罚函数时，则在调用编程模板时将第3、4个参数设置为None即可，如：
    quillmere(AIM_M, 'aimfuc', None, None, ..., maxormin)

输入参数：
    AIM_M - 目标函数的地址，由AIM_M = __import__('目标函数所在文件名')语句得到。
            目标函数规范定义：[f,LegV] = aimfuc(Phen,LegV)
            其中Phen是种群的表现型矩阵, LegV为种群的可行性列向量,f为种群的目标函数值矩阵

    AIM_F : str - 目标函数名

    PUN_M - 罚函数的地址，由PUN_M = __import__('罚函数所在文件名')语句得到。
            罚函数规范定义： newFitnV = punishing(LegV, FitnV)
            其中LegV为种群的可行性列向量, FitnV为种群个体适应度列向量
            一般在罚函数中对LegV为0的个体进行适应度惩罚，返回修改后的适应度列向量newFitnV

    PUN_F : str - 罚函数名

    FieldDR : array - 实际值种群区域描述器
        [lb;     (float) 指明每个变量使用的下界
         ub]     (float) 指明每个变量使用的上界
         注：不需要考虑是否包含变量的边界值。在crtfld中已经将是否包含边界值进行了处理
         本函数生成的矩阵的元素值在FieldDR的[下界, 上界)之间

    problem : str - 表明是整数问题还是实数问题，'I'表示是整数问题，'R'表示是实数问题

    maxormin : int - 最小最大化标记，1表示目标函数最小化；-1表示目标函数最大化

    MAXGEN : int - 最大遗传代数

    NIND : int - 种群规模，即种群中包含多少个个体

    SUBPOP : int - 子种群数量，即对一个种群划分多少个子种群

    GGAP : float - 代沟，本模板中该参数为无用参数，仅为了兼容同类的其他模板而设

    selectStyle : str - 指代所采用的低级选择算子的名称，如'rws'(轮盘赌选择算子)

    recombinStyle: str - 指代所采用的低级重组算子的名称，如'xovsp'(单点交叉)

    recopt : float - 交叉概率

    pm : float - 变异概率

    distribute : bool - 是否增强种群的分布性（可能会造成收敛慢）

    drawing : int - (可选参数)，0表示不绘图，1表示绘制最终结果图。默认drawing为1

输出参数：
    pop_trace : array - 种群进化记录器(进化追踪器),
                        第0列记录着各代种群个体的平均目标函数值，
                        第1列记录着各代种群最优个体的目标函数值

    var_trace : array - 变量记录器，记录着各代种群最优个体的变量值，每一列对应一个控制变量

    times : float - 进化所用时间

模板使用注意：
    1.本模板调用的目标函数形如：[ObjV,LegV] = aimfuc(Phen,LegV),
      其中Phen表示种群的表现型矩阵, LegV为种群的可行性列向量(详见Morvex数据结构)
    2.本模板调用的罚函数形如: newFitnV = punishing(LegV, FitnV),
      其中FitnV为用其他算法求得的适应度
    若不符合上述规范，则请修改算法模板或自定义新算法模板
    3.关于'maxormin': morvex的内核函数均是默认求解最小化的问题，因此当需要最大化目标函数时，
      需要把maxormin设为-1。本算法模板是正确使用maxormin的典型范例，其具体用法如下：
      当调用的函数传入参数包含与“目标函数值矩阵”有关的参数(如ObjV,ObjVSel,NDSetObjV等)时，
      查看该函数的参考资料(可用'help'命令查看，也可到官网上查看相应的教程)，
      里面若要求传入前对参数乘上maxormin,则需要乘上。
      里面若要求对返回参数乘上maxormin进行还原，
      则调用函数返回得到的相应参数需要乘上maxormin进行还原，否则其正负号就会被改变。

)DOC";

}  // namespace quillmere
